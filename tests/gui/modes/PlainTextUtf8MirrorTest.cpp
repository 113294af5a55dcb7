// The UTF-8 copy of a plain text editor's text kept from the editor's change
// reports: after every kind of edit (typing, Backspace over a character of
// two UTF-16 units, a paste of several lines, a selection removed across
// lines, undo and redo, a surrogate typed alone, the whole text replaced) it
// equals the whole text converted again, and ordinary edits never convert
// the whole text.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtWidgets/QPlainTextEdit>

#include "gui/modes/PlainTextUtf8Mirror.hpp"

namespace nimbra::gui {
namespace {

struct Edit {
    Edit(const char* name, std::function<void(QPlainTextEdit&)> apply, bool wholeRead = false, std::string holds = {})
        : name(name), apply(std::move(apply)), wholeRead(wholeRead), holds(std::move(holds)) {}

    const char* name;
    std::function<void(QPlainTextEdit&)> apply;
    // Whether the mirror may read the whole text for this edit.
    bool wholeRead;
    // What the text then holds.
    std::string holds;
};

void insertAt(QPlainTextEdit& editor, int position, const QString& text) {
    QTextCursor cursor = editor.textCursor();
    cursor.setPosition(position);
    editor.setTextCursor(cursor);
    editor.insertPlainText(text);
}

void removeRange(QPlainTextEdit& editor, int from, int to) {
    QTextCursor cursor = editor.textCursor();
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

void backspaceAt(QPlainTextEdit& editor, int position) {
    QTextCursor cursor = editor.textCursor();
    cursor.setPosition(position);
    cursor.deletePreviousChar();
}

std::string converted(QPlainTextEdit& editor) {
    std::string whole;
    PlainTextUtf8Mirror::putUtf8(whole, editor.document()->toRawText());
    return whole;
}

TEST(PlainTextUtf8MirrorTest, EveryEditLeavesTheWholeTextsConversion) {
    QPlainTextEdit editor;
    editor.setPlainText(QStringLiteral("Réponds en phrases courtes \u2014 nomme chaque tâche.\nDeuxième ligne."));
    PlainTextUtf8Mirror mirror;
    mirror.read(*editor.document());
    QObject::connect(editor.document(), &QTextDocument::contentsChange, [&](int from, int removed, int added) {
        mirror.change(*editor.document(), from, removed, added);
    });
    const int end = static_cast<int>(editor.document()->characterCount() - 1);
    const std::vector<Edit> edits{
        {"é typed at the end", [&](QPlainTextEdit& e) { insertAt(e, end, QStringLiteral("\u00e9")); }},
        {"Backspace at the end", [&](QPlainTextEdit& e) { backspaceAt(e, end + 1); }},
        {"a word typed in the first line", [&](QPlainTextEdit& e) { insertAt(e, 3, QStringLiteral("çà ")); }},
        {"an emoji typed in the middle", [&](QPlainTextEdit& e) { insertAt(e, 10, QStringLiteral("\U0001F600")); },
         false, "\xF0\x9F\x98\x80 "},
        {"text typed right after the emoji", [&](QPlainTextEdit& e) { insertAt(e, 12, QStringLiteral("ü")); }},
        {"Backspace over the emoji", [&](QPlainTextEdit& e) { backspaceAt(e, 12); }},
        {"three lines pasted", [&](QPlainTextEdit& e) { insertAt(e, 20, QStringLiteral("un\ndeux\u2028trois\n")); }},
        {"a selection across lines removed", [&](QPlainTextEdit& e) { removeRange(e, 15, 40); }},
        {"undo", [&](QPlainTextEdit& e) { e.undo(); }},
        {"redo", [&](QPlainTextEdit& e) { e.redo(); }},
        {"a lone high surrogate typed", [&](QPlainTextEdit& e) { insertAt(e, 5, QString(QChar(0xD83D))); }, true},
        {"its low half typed after it", [&](QPlainTextEdit& e) { insertAt(e, 6, QString(QChar(0xDE00))); }, true,
         "\xF0\x9F\x98\x80"},
        {"the whole text replaced", [&](QPlainTextEdit& e) { e.setPlainText(QStringLiteral("Neu \u00fc\nZeile")); },
         true},
        {"typed at the start afterwards", [&](QPlainTextEdit& e) { insertAt(e, 0, QStringLiteral("ß")); }},
    };
    for (const Edit& edit : edits) {
        const int before = mirror.wholeReadsForTesting();
        edit.apply(editor);
        EXPECT_EQ(mirror.text(), converted(editor)) << edit.name;
        if (!edit.wholeRead) {
            EXPECT_EQ(mirror.wholeReadsForTesting(), before) << edit.name;
        }
        EXPECT_NE(mirror.text().find(edit.holds), std::string::npos) << edit.name;
    }
}

TEST(PlainTextUtf8MirrorTest, AnAssumedTextIsReplacedByTheEditorsOwnAtTheNextChange) {
    QPlainTextEdit editor;
    editor.setPlainText(QStringLiteral("one\ntwo"));
    PlainTextUtf8Mirror mirror;
    // The draft said "one\r\ntwo"; the editor shows it as two lines.
    mirror.assume("one\r\ntwo");
    QObject::connect(editor.document(), &QTextDocument::contentsChange, [&](int from, int removed, int added) {
        mirror.change(*editor.document(), from, removed, added);
    });
    insertAt(editor, 7, QStringLiteral("!"));
    EXPECT_EQ(mirror.text(), "one\ntwo!");
    EXPECT_EQ(mirror.wholeReadsForTesting(), 1);
}

} // namespace
} // namespace nimbra::gui
