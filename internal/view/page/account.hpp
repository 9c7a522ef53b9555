#pragma once
// The signed-in user's own pages and the about page, each a whole document inside
// layout::Global.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/html/html.hpp"

namespace page {

// One login session as the profile lists it.
struct SessionView {
    std::string ID;      // empty for a login from before sessions, which cannot be signed out here
    std::string Device;  // "Firefox on Linux"
    std::string Address;
    std::int64_t CreatedAt = 0;
    std::int64_t LastSeenAt = 0;
    bool Current = false;  // the session of the request: marked, without "Sign out"
};

struct ProfileView {
    std::string Username;
    std::string DiscordName;  // empty when Discord could not be asked
    std::string DiscordID;
    std::int64_t MemberSince = 0;
    std::vector<SessionView> Sessions;
};

// The profile page, titled "Profile": the user's facts and their active sessions,
// each with "Sign out", and "Sign out of all other sessions".
html::Component Profile(ProfileView v);
// The session list alone (id "session-list"), as those buttons swap it in.
html::Component SessionList(std::vector<SessionView> sessions);

// The account page, titled "Account": deletion after typing the username.
html::Component Account(std::string username);

// The static about page, titled "About".
html::Component About();

}  // namespace page
