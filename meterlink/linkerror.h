// SPDX-License-Identifier: MIT
#pragma once

#include <stdexcept>
#include <string>

// Raised for failures that are not a plain "no valid answer": asking a failed reply for its
// words, decoding past the end of a reply, a port that fails in the middle of a request.
class LinkError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
    LinkError(const std::string &what, int osError) : std::runtime_error(what), m_osError(osError)
    {
    }

    // The system's error number (errno) that the port failed with; 0 when the failure was not
    // the system's (a closed connection, an argument out of range, a reply too short).
    int osError() const noexcept { return m_osError; }

private:
    int m_osError = 0;
};
