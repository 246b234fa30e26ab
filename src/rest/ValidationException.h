#pragma once

#include <stdexcept>
#include <string>

namespace org::openapitools::server::helpers {

// Thrown only by a record's own validate(); what() is the whole collected text, one
// "<path>: <rule>;" message after the other. No request path validates records.
class ValidationException : public std::runtime_error {
public:
    explicit ValidationException(const std::string& what);
    ~ValidationException() override;
};

}  // namespace org::openapitools::server::helpers
