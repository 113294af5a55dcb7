/*
 * Checks what a copy from the reply widgets offers to another X11 client. Each test first puts a
 * rich value on the clipboard, then copies by a click or key presses sent to the widget, and reads
 * the result through a second process. Reading it in this process would not show what goes over
 * the X selection protocol.
 */
#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtTest/QTest>
#include <QtWidgets/QToolButton>

#include "gui/reply/AssistantCodeBlock.hpp"
#include "gui/reply/ReplyTextLines.hpp"
#include "ReplyWidgetTestSupport.hpp"

namespace nimbra::gui {
namespace {

// The reader's output taken apart: its first line lists the formats, separated by commas, and the
// rest is the text.
struct Offered {
    QStringList formats;
    QString text;
};

// What another client of the X server finds on the clipboard: this test
// binary run again as a clipboard reader. The event loop runs meanwhile, so
// this process can answer the reader's selection requests.
Offered readByAnotherClient() {
    QProcess reader;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NIMBRA_GUI_TEST_PRINT_CLIPBOARD"), QStringLiteral("1"));
    reader.setProcessEnvironment(environment);
    reader.start(QCoreApplication::applicationFilePath(), {});
    EXPECT_TRUE(reader.waitForStarted(10000));
    // Waits up to 30 seconds with events being handled. Blocking here instead would leave the
    // reader waiting for data that this process owns.
    EXPECT_TRUE(QTest::qWaitFor([&] { return reader.state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(reader.exitCode(), 0) << reader.readAllStandardError().toStdString();
    const QString output = QString::fromUtf8(reader.readAllStandardOutput());
    // Splits at the first newline alone, so line breaks inside the copied text survive. Output
    // without a newline gives an empty result, which the callers' checks then reject.
    const qsizetype newline = output.indexOf(QLatin1Char('\n'));
    if (newline < 0) return {};
    return Offered{output.left(newline).split(QLatin1Char(','), Qt::SkipEmptyParts), output.mid(newline + 1)};
}

// Every data format offered is plain text (the X selection protocol's own
// targets aside): the rich value copied before is gone.
void expectOnlyPlainText(const Offered& offered) {
    static const QStringList protocol = {QStringLiteral("TARGETS"), QStringLiteral("MULTIPLE"),
                                         QStringLiteral("TIMESTAMP"), QStringLiteral("SAVE_TARGETS")};
    int plain = 0;
    for (const QString& format : offered.formats) {
        if (protocol.contains(format)) continue;
        EXPECT_TRUE(format.startsWith(QLatin1String("text/plain"))) << format.toStdString();
        // Variants with a charset parameter are allowed but not counted: the bare text/plain must
        // appear exactly once, so an empty clipboard fails too.
        plain += format == QLatin1String("text/plain") ? 1 : 0;
    }
    EXPECT_EQ(plain, 1) << offered.formats.join(QLatin1Char(',')).toStdString();
}

class X11ReplyClipboard : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (QGuiApplication::platformName() != QLatin1String("xcb")) {
            GTEST_SKIP() << "needs an X server (the gui_x11_tests entry runs it under a private Xvfb)";
        }
    }
};

TEST_F(X11ReplyClipboard, CopyCodeReachesOtherClientsAsTheCodeAlone) {
    replytest::PacedView paced;
    paced.view->setText("Install:\n\n```bash\nsudo apt install nimbra\necho \"done ✓\"\n```\nThen run it.");
    // Block 0 is the "Install:" paragraph, so the fenced code is block 1.
    auto* code = qobject_cast<AssistantCodeBlock*>(paced.view->blockWidget(1));
    ASSERT_NE(code, nullptr);
    replytest::fillClipboardWithRichData();

    QTest::mouseClick(code->copyButton(), Qt::LeftButton);

    const Offered offered = readByAnotherClient();
    // The fences and the language word stay out of the copy, while the newline that ends the last
    // code line is kept.
    EXPECT_EQ(offered.text, QStringLiteral("sudo apt install nimbra\necho \"done ✓\"\n"));
    expectOnlyPlainText(offered);
}

TEST_F(X11ReplyClipboard, CopiedSelectionReachesOtherClientsAsPlainText) {
    replytest::PacedView paced;
    paced.view->setText("First **line**\nsecond line");
    auto* lines = qobject_cast<ReplyTextLines*>(paced.view->blockWidget(0));
    ASSERT_NE(lines, nullptr);
    replytest::fillClipboardWithRichData();
    QTest::keyClick(lines, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(lines, Qt::Key_C, Qt::ControlModifier);

    const Offered offered = readByAnotherClient();
    // The asterisks are gone: the copy holds the text as shown, not its markdown.
    EXPECT_EQ(offered.text, QStringLiteral("First line\nsecond line"));
    expectOnlyPlainText(offered);
}

} // namespace
} // namespace nimbra::gui
