#pragma once
// An in-memory ResponseWriter and request builder for handler tests.

#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace http {

class ResponseRecorder : public ResponseWriter {
  public:
    Header& Headers() override { return header_; }
    void WriteHeader(int status) override;
    errors::Status Write(std::string_view data) override;

    int code = 200;    // the status written, 200 when none was
    std::string body;  // every byte written
    bool wroteHeader = false;

    // The header as it was when the status was written (the current one before that).
    const Header& ResultHeader() const { return wroteHeader ? snapshot_ : header_; }

  private:
    Header header_;
    Header snapshot_;
};

// A request as a server would hand it to a handler: `target` is "/path?query"
// or an absolute "http://host/path" URL; host "example.com", remote address "192.0.2.1:1234".
Request NewRequest(std::string_view method, std::string_view target, std::string body = {});

}  // namespace http
