#pragma once
// Error values of the event loop's half: why a step of setting up failed, and what ends serving.

#include <string>

namespace http {

/// The system's description of an error number: the C library's message with its first letter in
/// lower case ("address already in use").
std::string describe(int errnum);

/// A system call that failed: its name and the error number it left.
struct failure {
    const char* call;
    int errnum;

    /// "bind: address already in use".
    std::string text() const;
};

/// The error that ends serving; its text is what the service logs before it exits.
struct error {
    std::string text;
};

} // namespace http
