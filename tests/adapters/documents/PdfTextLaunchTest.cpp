// A PDF text program that cannot be started fails the import as an
// unparsable PDF (the user's text) and says in the log what is missing.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "DocumentTestSupport.hpp"
#include "adapters/documents/PdfTextProcess.hpp"
#include "foundation/log/Log.hpp"

namespace nimbra::pdftextlaunchtest {
namespace {

using namespace documenttest;

TEST(PdfTextLaunchTest, AProgramThatCannotStartIsLoggedWithItsPathAndReason) {
    TempDirectory dir;
    const std::filesystem::path missing = dir.path() / "nimbra-pdf-text";
    // Present but without any execute bit: refused even to root.
    const std::filesystem::path unexecutable = dir.write("nimbra-pdf-text-plain", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(::chmod(unexecutable.c_str(), 0644), 0);
    struct Row {
        const char* name;
        std::filesystem::path program;
        const char* error;
    };
    const Row rows[] = {
        {"missing", missing, "ENOENT"},
        {"not executable", unexecutable, "EACCES"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto sink = std::make_shared<log::RecordingSink>();
        log::ScopedSink installed(sink);
        PdfTextProgramOptions options = pdfProgram();
        options.program = row.program;
        const std::string pdf = "%PDF-1.4\n";
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size());
        const auto code = failureOf([&] { PdfTextProcess child(bytes, options); });
        EXPECT_EQ(code, ModeDocumentReadFailure::Code::invalidPDF);
        EXPECT_EQ(ModeDocumentReadFailure(ModeDocumentReadFailure::Code::invalidPDF).description(),
                  "The selected PDF could not be parsed.");
        const std::vector<std::string> lines = sink->lines("com.tolvane.Nimbra", "ModeDocuments");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], log::formatLine("pdf_helper_not_started",
                                            {{"program", row.program.string()}, {"error", row.error}}));
    }
}

} // namespace
} // namespace nimbra::pdftextlaunchtest
