/*
 * Builds a fixed column of title, wrapped detail text and a row with spinner and cancel button,
 * and leaves later changes to apply. A click just calls the given callback and alters nothing in
 * the panel, so the cancelling texts appear when the owner next calls apply.
 */
#include "gui/console/ConsolePreparationPanel.hpp"

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "gui/look/ActivitySpinner.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/TextStyles.hpp"

namespace nimbra::gui {

ConsolePreparationPanel::ConsolePreparationPanel(std::function<void()> cancel, QWidget* parent)
    : QWidget(parent), cancel_(std::move(cancel)) {
    setObjectName(QStringLiteral("preparationPanel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(inset, inset, inset, inset);
    column->setSpacing(spacing);
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("preparationTitle"));
    title_->setFont(TextStyles::font(TextStyle::title2, QFont::DemiBold));
    column->addWidget(title_);
    detail_ = new QLabel(this);
    detail_->setObjectName(QStringLiteral("preparationDetail"));
    detail_->setWordWrap(true);
    detail_->setPalette(NimbraTheme::secondaryTextPalette(detail_->palette()));
    column->addWidget(detail_);
    auto* row = new QHBoxLayout;
    auto* spinner = new ActivitySpinner(ActivitySpinner::small, this);
    spinner->setAccessibleName(QStringLiteral("Preparing meeting"));
    row->addWidget(spinner);
    cancelButton_ = new QPushButton(QStringLiteral("Cancel preparation"), this);
    cancelButton_->setObjectName(QStringLiteral("cancelPreparation"));
    connect(cancelButton_, &QPushButton::clicked, this, [this] {
        // An empty callback is allowed; the click then does nothing.
        if (cancel_) cancel_();
    });
    row->addWidget(cancelButton_);
    row->addStretch(1);
    column->addLayout(row);
    // Takes the spare height, so the content stays at the top of the page.
    column->addStretch(1);
    // Gives both labels their first texts and keeps the button disabled until the owner reports
    // that cancelling is possible.
    apply(false, false);
}

ConsolePreparationPanel::~ConsolePreparationPanel() = default;

// The flags are independent: the first picks the texts, the second alone decides the button. After
// a request the button waits disabled only if the caller passes false for canCancel.
void ConsolePreparationPanel::apply(bool cancellationRequested, bool canCancel) {
    title_->setText(cancellationRequested ? QStringLiteral("Cancelling preparation\u2026")
                                          : QStringLiteral("Preparing a new session\u2026"));
    detail_->setText(cancellationRequested
                         ? QStringLiteral("Waiting for the current operation to return. Another Start cannot begin "
                                          "yet. Committed history remains available.")
                         : QStringLiteral("Audio is not recording. The previous meeting remains independent while "
                                          "the new session is prepared."));
    cancelButton_->setEnabled(canCancel);
}

} // namespace nimbra::gui
