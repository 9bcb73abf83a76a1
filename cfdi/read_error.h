// cfdi/read_error.h
//
// The failure that ends one file's reading. It remembers where it was raised
// so that the file's error record can name the innermost place.
#pragma once

#include <stdexcept>
#include <string>

namespace dovrel {

class ReadError : public std::runtime_error {
public:
    ReadError(std::string message, std::string file, int line, std::string function)
        : std::runtime_error(std::move(message)),
          file_(std::move(file)),
          line_(line),
          function_(std::move(function)) {}

    const std::string& file() const { return file_; }
    int line() const { return line_; }
    const std::string& function() const { return function_; }

private:
    std::string file_;
    int line_;
    std::string function_;
};

}  // namespace dovrel

//! Raises a ReadError stamped with the current source place.
#define DOVREL_READ_ERROR(message) \
    throw ::dovrel::ReadError((message), __FILE__, __LINE__, __func__)
