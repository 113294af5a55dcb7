#pragma once

// One fenced code block of a reply: a header with the language word as
// written (or "Code") and a "Copy code" button, over the code in the fixed
// font at the callout size, unwrapped in a sideways scroll area that is as
// tall as the code. The block fills the width on a faint rounded ground with
// a hairline outline. It places its parts itself, with no layout: a long
// reply makes one per code fence while it streams.
//
//     auto* block = new AssistantCodeBlock;
//     block->setCode(language, code, highlighted);   // again on every update
//
// "Copy code" copies the code exactly as parsed, as shown at the moment of
// the click; it is disabled while the code is empty.
//
// Thread-safety: GUI thread only.

#include <optional>
#include <string>

#include <QtWidgets/QWidget>

#include "appcore/reply/StyledText.hpp"

class QLabel;
class QToolButton;

namespace nimbra::gui {

class ReplyTextLines;
class SidewaysScrollArea;

class AssistantCodeBlock : public QWidget {
    Q_OBJECT

public:
    explicit AssistantCodeBlock(QWidget* parent = nullptr);

    // `highlighted` absent: the code is shown uncoloured.
    void setCode(const std::optional<std::string>& language, std::string code,
                 const std::optional<ChunkedStyledText>& highlighted);

    const std::string& code() const noexcept { return code_; }
    // Clears the clipboard, then puts the code on it as plain text.
    void copyCode() const;

    QLabel* languageLabel() const noexcept { return language_; }
    QToolButton* copyButton() const noexcept { return copy_; }
    SidewaysScrollArea* codeScrollArea() const noexcept { return scroll_; }
    ReplyTextLines* codeLines() const noexcept { return lines_; }
#if defined(NIMBRA_TESTING_SEAMS)
    // How many times code was handed over.
    std::size_t contentUpdatesForTesting() const noexcept { return contentUpdates_; }
#endif

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refreshIcon();
    // The header's parts' hints, asked once: a label works its hint out
    // from its text every time it is asked, and a streamed block is placed
    // on every frame.
    struct HeaderHints {
        QSize language;
        QSize languageMinimum;
        QSize copy;
        QSize copyMinimum;
    };
    const HeaderHints& headerHints() const;
    int headerHeight() const;
    void place();

    std::string code_;
    std::size_t contentUpdates_ = 0;
    QLabel* language_;
    QToolButton* copy_;
    SidewaysScrollArea* scroll_;
    ReplyTextLines* lines_;
    mutable std::optional<HeaderHints> headerHints_;
};

} // namespace nimbra::gui
