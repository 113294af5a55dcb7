#include <gtest/gtest.h>

#include <vector>

#include <QtGui/QFontInfo>
#include <QtGui/QImage>

#include "gui/look/SymbolIcons.hpp"
#include "gui/look/TextStyles.hpp"

namespace nimbra::gui {
namespace {

// The test main pins DejaVu: text and code must resolve to it, or every
// measurement in the widget tests depends on the machine.
TEST(LookFonts, TextAndCodeResolveToThePinnedDejaVuFaces) {
    EXPECT_EQ(QFontInfo(TextStyles::font(TextStyle::body)).family(), QStringLiteral("DejaVu Sans"));
    const QFontInfo code(TextStyles::fixedFont(TextStyle::callout));
    EXPECT_EQ(code.family(), QStringLiteral("DejaVu Sans Mono"));
    EXPECT_TRUE(code.fixedPitch());
    EXPECT_EQ(code.pixelSize(), TextStyles::metrics(TextStyle::callout).pixelSize);
}

TEST(LookFonts, StylesGoFromLargestToSmallestAndKeepTheirWeight) {
    const auto table = TextStyles::table();
    ASSERT_EQ(table.size(), 9u);
    for (std::size_t i = 1; i < table.size(); ++i) {
        EXPECT_GE(table[i - 1].pixelSize, table[i].pixelSize) << table[i].name;
    }
    EXPECT_EQ(TextStyles::font(TextStyle::headline).weight(), QFont::DemiBold);
    EXPECT_EQ(TextStyles::font(TextStyle::title3, QFont::DemiBold).weight(), QFont::DemiBold);
    EXPECT_EQ(TextStyles::font(TextStyle::caption2).pixelSize(), TextStyles::metrics(TextStyle::caption2).pixelSize);
}

// Counts the pixels of an icon's 1x image drawn in (about) `colour`.
int pixelsIn(const QIcon& icon, const QColor& colour) {
    const QImage image = icon.pixmap(QSize(16, 16), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() > 128 && std::abs(pixel.red() - colour.red()) < 40 &&
                std::abs(pixel.green() - colour.green()) < 40 && std::abs(pixel.blue() - colour.blue()) < 40) {
                ++count;
            }
        }
    }
    return count;
}

TEST(LookSymbolIcons, EveryRegisteredSymbolDrawsInTheColourAskedFor) {
    ASSERT_FALSE(SymbolIcons::names().empty());
    for (std::string_view name : SymbolIcons::names()) {
        SCOPED_TRACE(std::string(name));
        const QIcon red = SymbolIcons::icon(name, QColor(255, 0, 0));
        ASSERT_FALSE(red.isNull());
        EXPECT_GT(pixelsIn(red, QColor(255, 0, 0)), 8);
        EXPECT_EQ(pixelsIn(red, QColor(0, 0, 255)), 0);
        EXPECT_GT(pixelsIn(SymbolIcons::icon(name, QColor(0, 0, 255)), QColor(0, 0, 255)), 8);
    }
    EXPECT_FALSE(SymbolIcons::svg("doc.on.doc").empty());
}

// Lists paint the same icons on every row at every paint: asked for again,
// an icon comes back as the very icon drawn before (the same cache key), and
// anything that changes its pixels gives another one.
TEST(LookSymbolIcons, EachIconIsDrawnOnceForItsSymbolColourSizeAndRatio) {
    const QColor ink(10, 20, 30);
    const QIcon first = SymbolIcons::icon("waveform", ink, 18, 1.0);
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(SymbolIcons::icon("waveform", ink, 18, 1.0).cacheKey(), first.cacheKey());
    EXPECT_EQ(SymbolIcons::icon("waveform", QColor::fromRgbF(10 / 255.0, 20 / 255.0, 30 / 255.0), 18, 1.0).cacheKey(),
              first.cacheKey());

    struct Variant {
        const char* name;
        const char* symbol;
        QColor colour;
        int size;
        qreal ratio;
    };
    const std::vector<Variant> variants{
        {"another symbol", "chevron.right", ink, 18, 1.0},
        {"another colour", "waveform", QColor(10, 20, 31), 18, 1.0},
        {"another opacity", "waveform", QColor(10, 20, 30, 128), 18, 1.0},
        {"another size", "waveform", ink, 20, 1.0},
        {"a 150 % screen", "waveform", ink, 18, 1.5},
        {"a 200 % screen", "waveform", ink, 18, 2.0},
    };
    for (const Variant& variant : variants) {
        const QIcon made = SymbolIcons::icon(variant.symbol, variant.colour, variant.size, variant.ratio);
        EXPECT_NE(made.cacheKey(), first.cacheKey()) << variant.name;
        EXPECT_EQ(SymbolIcons::icon(variant.symbol, variant.colour, variant.size, variant.ratio).cacheKey(),
                  made.cacheKey())
            << variant.name;
    }

    // A ratio other than 1 and 2 gets a pixmap of its own size.
    const QList<QSize> sizes = SymbolIcons::icon("waveform", ink, 18, 1.5).availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(27, 27)));
    EXPECT_TRUE(sizes.contains(QSize(18, 18)));
    EXPECT_FALSE(first.availableSizes().contains(QSize(27, 27)));
}

TEST(LookSymbolIcons, UnknownNameGivesNoIcon) {
    EXPECT_TRUE(SymbolIcons::icon("no.such.symbol", Qt::white).isNull());
    EXPECT_TRUE(SymbolIcons::svg("doc.on").empty());
}

} // namespace
} // namespace nimbra::gui
