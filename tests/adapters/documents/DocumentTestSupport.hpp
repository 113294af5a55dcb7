#pragma once

// A private temporary directory and file helpers for the document reader's
// tests, plus the PDF text program of this build.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "adapters/documents/ModeDocumentImport.hpp"
#include "application/context/ModeDocumentReading.hpp"
#include "foundation/URL.hpp"

namespace nimbra::documenttest {

class TempDirectory {
public:
    TempDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-docs-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

    std::filesystem::path write(const std::string& name, const std::string& bytes) const {
        const std::filesystem::path file = path_ / name;
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }

private:
    std::filesystem::path path_;
};

// "file://" and the path, escaping what a URL may not hold literally.
inline URL fileURL(const std::filesystem::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text = "file://";
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
            text += static_cast<char>(c);
        } else {
            text += '%';
            text += hex[c >> 4];
            text += hex[c & 15];
        }
    }
    return *URL::parse(text);
}

inline PdfTextProgramOptions pdfProgram() {
    PdfTextProgramOptions options;
    options.program = NIMBRA_PDF_TEXT_PROGRAM;
    return options;
}

inline ModeDocumentReaderHooks testHooks() { return ModeDocumentReaderHooks::withPdfProgram(pdfProgram()); }

// The failure code of an import, or nothing when it succeeded.
inline std::optional<ModeDocumentReadFailure::Code> failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const ModeDocumentReadFailure& e) {
        return e.code();
    }
    return std::nullopt;
}

} // namespace nimbra::documenttest
