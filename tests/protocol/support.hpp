#pragma once
// What the protocol tests and the protocol benchmark share: the greeting responder, a router holding
// it, and the bytes of the replies a client sees.

#include "http/protocol/response.hpp"
#include "http/protocol/router.hpp"

#include <regex>
#include <string>

namespace test {

// The service's responder: "/world" gets "Hi there, I love world!".
inline void greet(http::response& w, const http::request& r) {
    http::print(w, "Hi there, I love %s!", {r.path.substr(1)});
}

// A router holding the greeting on "/", as the service registers it.
inline const http::router& greeting_routes() {
    static const http::router r = [] {
        http::router r;
        r.handle("/", greet);
        return r;
    }();
    return r;
}

// The greeting reply to "/<name>", with "Date: D" for the date.
inline std::string greeting(const std::string& name, const std::string& connection = "",
                            const std::string& version = "HTTP/1.1") {
    const std::string body = "Hi there, I love " + name + "!";
    return version + " 200 OK\r\nDate: D\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
           (connection.empty() ? "" : "Connection: " + connection + "\r\n") + "\r\n" + body;
}

// The layer's rejection with the status text `status` ("400 Bad Request"), its body repeating it
// unless `body` is given.
inline std::string rejection(const std::string& status, const std::string& body = "") {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
           (body.empty() ? status : body);
}

// `s` with every Date header's value replaced by "D".
inline std::string without_date(const std::string& s) {
    static const std::regex date("Date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT");
    return std::regex_replace(s, date, "Date: D");
}

} // namespace test
