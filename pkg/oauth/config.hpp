#pragma once
// Settings of the OAuth state signer.

#include <string>

namespace oauth {

struct Config {
    std::string PrivateKey;
};

}  // namespace oauth
