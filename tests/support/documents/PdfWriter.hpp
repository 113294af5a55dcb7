#pragma once

// A small PDF writer for test fixtures: pages of plain text in a standard
// font, with a correct cross-reference table, and a few ways to damage the
// file on purpose.
//
//     std::string pdf = testing::textPdf({"First page", "", "Third page"});
//     std::string broken = testing::textPdf({"x"}, {.junkBeforeHeader = true});
//
// Each line of a page's text (split at "\n") is drawn as one line of 1-point
// text, so even a 40,000-character page fits on the page.

#include <string>
#include <vector>

namespace nimbra::testing {

struct PdfDamage {
    bool junkBeforeHeader = false; // a few bytes before "%PDF-"
    bool selfReferencingPageTree = false; // the page tree lists itself as a kid
    bool cutCrossReference = false; // the file ends inside the xref table
};

std::string textPdf(const std::vector<std::string>& pages, const PdfDamage& damage = {});

} // namespace nimbra::testing
