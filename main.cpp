// The greeting service: answers every HTTP request on port 8080 with "Hi there, I love " followed by
// the decoded request path without its leading "/", and "!".

#include "http/loop/log.hpp"
#include "http/loop/server.hpp"

// Greets the request path: "/world" gets "Hi there, I love world!".
void handler(http::response& w, const http::request& r) {
    http::print(w, "Hi there, I love %s!", {r.path.substr(1)});
}

int main() {
    http::handle("/", handler);
    const http::error err = http::listen_and_serve(":8080");
    http::log(err.text);
    return 1;
}
