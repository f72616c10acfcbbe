#pragma once
// Error values of the HTTP layer.

#include <string>

namespace http {

/// The system's description of an error number: the C library's message with its first letter in
/// lower case ("address already in use").
std::string describe(int errnum);

/// The error that ends serving; its text is what the service logs before it exits.
struct error {
    std::string text;
};

} // namespace http
