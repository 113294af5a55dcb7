#pragma once

namespace nimbra::http {

// Keeps libcurl's process-wide state alive. libcurl must be set up before any
// thread uses it and torn down after the last one is done, so the program (or
// a test suite) holds one CurlGlobal around all its HTTP work:
//
//     int main() { nimbra::http::CurlGlobal curl; ... }
//
// Instances are counted: the first set libcurl up, the last tears it down.
// Thread-safety: construction and destruction may happen on any thread, but
// no other thread may be inside libcurl when the last instance goes.
class CurlGlobal {
public:
    // Throws std::runtime_error when libcurl cannot be set up.
    CurlGlobal();
    ~CurlGlobal();

    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
};

} // namespace nimbra::http
