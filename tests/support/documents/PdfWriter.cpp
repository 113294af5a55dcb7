/*
 * Builds a PDF in memory as one string. Each page's text becomes a content stream, the objects are
 * collected in a list, and writing that list out records the byte offsets for the cross-reference
 * table. An object's number is its place in the list plus one, so the order of the pushes has to
 * match the references written into the dictionaries.
 */
#include "support/documents/PdfWriter.hpp"

#include <cstdio>
#include <sstream>

namespace nimbra::testing {

namespace {

std::string escaped(const std::string& line) {
    std::string out;
    for (char c : line) {
        if (c == '(' || c == ')' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string contentOf(const std::string& text) {
    std::string content = "BT /F1 1 Tf 1.2 TL 10 780 Td\n";
    std::size_t start = 0;
    // The bound is inclusive so that empty text, or text ending in a newline, still gives a last
    // empty line and its T*.
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty()) content += "(" + escaped(line) + ") Tj\n";
        content += "T*\n";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    content += "ET\n";
    return content;
}

} // namespace

std::string textPdf(const std::vector<std::string>& pages, const PdfDamage& damage) {
    // Objects: 1 catalog, 2 page tree, 3 font, then a page and its content
    // stream for each page.
    std::vector<std::string> objects;
    std::string kids;
    // Page i is object 4 + 2i and its content 5 + 2i, so two pages take 4, 5 and 6, 7.
    for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
    if (damage.selfReferencingPageTree) kids += "2 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " +
                      std::to_string(pages.size() + (damage.selfReferencingPageTree ? 1 : 0)) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const std::string content = contentOf(pages[i]);
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> "
                          ">> /Contents " +
                          std::to_string(5 + 2 * i) + " 0 R >>");
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
    }

    std::string out = damage.junkBeforeHeader ? "junk\n" : "";
    const std::size_t base = out.size();
    out += "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Offsets count from the "%PDF-" header, so leading junk does not shift them.
        offsets.push_back(out.size() - base);
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size() - base;
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char entry[32];
        // Each entry must be exactly 20 bytes, hence the space before the newline.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        out += entry;
    }
    // Thirty bytes are one and a half entries, so the cut lands inside the table.
    if (damage.cutCrossReference) return out.substr(0, out.size() - 30);
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

} // namespace nimbra::testing
