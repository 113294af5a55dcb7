/*
 * Builds a page of explanatory text once, then rewrites only the parts that depend on app state:
 * the capture pill, the lines under it and one paragraph about the screen. The constructor lays
 * out the widgets and then starts reads_, whose callback is refresh(). That method takes the state
 * from three weakly held app areas and passes it through SettingsPrivacyPolicy to get wording,
 * symbol and colour. Each group keeps its own open or closed state in setExpanded(), and a refresh
 * does not touch it.
 */
#include "gui/settings/SettingsPrivacyPage.hpp"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "appcore/areas/AppAccount.hpp"
#include "appcore/areas/AppOverlay.hpp"
#include "appcore/areas/AppPreferences.hpp"
#include "appcore/settings/SettingsPrivacyPolicy.hpp"
#include "gui/look/ConsoleLook.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/StatusPill.hpp"
#include "gui/look/SymbolIcons.hpp"
#include "gui/settings/SettingsPieces.hpp"

namespace nimbra::gui {

namespace {
namespace PrivacyPolicy = SettingsPrivacyPolicy;
constexpr int privacyHeadingSize = 16;
constexpr int privacyLineSize = 14;
constexpr int privacyContentSize = 13;
constexpr int privacyChevronSize = 13;

QString privacyQtext(std::string_view text) { return ConsoleLook::text(text); }

// Body text in the secondary colour that the reader can select and copy. With these flags Qt gives
// the label click focus, so keyboard selection starts after a click.
QLabel* privacyContentText(std::string_view text, QWidget* parent) {
    auto* label = SettingsPieces::label(privacyQtext(text), privacyContentSize, true, parent);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}
} // namespace

// ---- A group --------------------------------------------------------------------

SettingsPrivacyGroup::SettingsPrivacyGroup(const QString& title, QWidget* content, QWidget* parent)
    : QWidget(parent), content_(content) {
    // The header is a real button with a layout of its own, so its title and chevron are child
    // labels rather than button text. The content must not be null; the group becomes its parent
    // and so deletes it.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    header_ = new QPushButton(this);
    header_->setObjectName(QStringLiteral("privacyGroupHeader"));
    header_->setFlat(true);
    header_->setCursor(Qt::PointingHandCursor);
    header_->setAccessibleName(title);
    header_->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 0; }"));
    auto* label = new QHBoxLayout(header_);
    label->setContentsMargins(0, 0, 0, 0);
    auto* titleLabel = SettingsPieces::label(title, privacyHeadingSize, false, header_, QFont::DemiBold);
    titleLabel->setWordWrap(false);
    titleLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->addWidget(titleLabel);
    label->addStretch(1);
    chevronLabel_ = new QLabel(header_);
    chevronLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->addWidget(chevronLabel_);
    // QPushButton works out its size from its own text and icon, not from a layout inside it, so
    // without this the title could be cut.
    header_->setMinimumHeight(titleLabel->sizeHint().height());
    column->addWidget(header_);
    content_->setParent(this);
    column->addWidget(content_);
    connect(header_, &QPushButton::clicked, this, [this] { setExpanded(!expanded_); });
    // The member starts as true; lowering it makes the first call count as a change, so chevron,
    // description and visibility are all set.
    expanded_ = false;
    setExpanded(true);
}

void SettingsPrivacyGroup::setExpanded(bool expanded) {
    // A repeated call is skipped unless the chevron has no picture yet, which lets the first call
    // through whatever expanded_ holds.
    if (expanded_ == expanded && chevronLabel_->pixmap().isNull() == false) return;
    // Stored first, because chevron() below picks its symbol from it.
    expanded_ = expanded;
    chevronLabel_->setPixmap(SymbolIcons::icon(chevron(), NimbraTheme::primaryText(), privacyChevronSize)
                                 .pixmap(privacyChevronSize, privacyChevronSize));
    // The header is not a checkable button, so this description is what tells a screen reader
    // whether the group is open.
    header_->setAccessibleDescription(
        privacyQtext(expanded ? PrivacyPolicy::expandedValue : PrivacyPolicy::collapsedValue));
    // A hidden widget takes no room in the column, so closing a group pulls up what follows it.
    content_->setVisible(expanded);
}

// ---- The page -------------------------------------------------------------------

SettingsPrivacyPage::SettingsPrivacyPage(std::shared_ptr<AppOverlay> overlay, std::shared_ptr<AppAccount> account,
                                         std::shared_ptr<AppPreferences> preferences, SettingsPageOptions options,
                                         QWidget* parent)
    : QWidget(parent), overlay_(overlay), account_(account), preferences_(preferences) {
    setObjectName(QStringLiteral("settingsPrivacyPage"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(24);

    auto* title = new SettingsPageTitle(privacyQtext(PrivacyPolicy::pageTitle), this);
    // These 14 pixels and the column's spacing of 24 leave 38 between the title and the capture
    // block.
    title->setContentsMargins(0, 0, 0, 14);
    column->addWidget(title);

    // Capture privacy.
    auto* capture = new QWidget(this);
    auto* captureColumn = new QVBoxLayout(capture);
    captureColumn->setContentsMargins(0, 0, 0, 0);
    captureColumn->setSpacing(12);
    auto* headingRow = new QHBoxLayout();
    headingRow->setSpacing(16);
    auto* heading = SettingsPieces::label(privacyQtext(PrivacyPolicy::captureHeading), privacyHeadingSize, false,
                                          capture, QFont::DemiBold);
    heading->setWordWrap(false);
    headingRow->addWidget(heading);
    pill_ = new StatusPill(QString(), "eye", NimbraTheme::secondaryText(), capture);
    pill_->setObjectName(QStringLiteral("capturePrivacyPill"));
    headingRow->addWidget(pill_);
    headingRow->addStretch(1);
    captureColumn->addLayout(headingRow);
    captureLines_ = SettingsPieces::label(QString(), privacyLineSize, true, capture);
    captureLines_->setObjectName(QStringLiteral("capturePrivacyLines"));
    captureColumn->addWidget(captureLines_);
    column->addWidget(capture);

    column->addWidget(new SettingsDivider(this));
    saved_ = new SettingsPrivacyGroup(privacyQtext(PrivacyPolicy::savedTitle),
                                      privacyContentText(PrivacyPolicy::savedText, this), this);
    saved_->setObjectName(QStringLiteral("privacySaved"));
    column->addWidget(saved_);
    column->addWidget(new SettingsDivider(this));

    auto* sentContent = new QWidget(this);
    auto* sentColumn = new QVBoxLayout(sentContent);
    sentColumn->setContentsMargins(0, 0, 0, 0);
    sentColumn->setSpacing(10);
    sentColumn->addWidget(privacyContentText(PrivacyPolicy::requestParagraph, sentContent));
    screen_ = privacyContentText("", sentContent);
    screen_->setObjectName(QStringLiteral("privacyScreenParagraph"));
    sentColumn->addWidget(screen_);
    sent_ = new SettingsPrivacyGroup(privacyQtext(PrivacyPolicy::sentTitle), sentContent, this);
    sent_->setObjectName(QStringLiteral("privacySent"));
    column->addWidget(sent_);
    column->addWidget(new SettingsDivider(this));

    deletion_ = new SettingsPrivacyGroup(privacyQtext(PrivacyPolicy::deletionTitle),
                                         privacyContentText(PrivacyPolicy::deletionText, this), this);
    deletion_->setObjectName(QStringLiteral("privacyDeletion"));
    column->addWidget(deletion_);

    // The column already leaves 24 pixels between widgets; the spacer adds 11, which makes 35
    // above the links.
    column->addSpacing(35 - 24);
    column->addWidget(new SettingsPolicyLinks(options.links, options.openLink, this));

    // Comes last because refresh() uses pill_, captureLines_ and screen_ without a null check.
    reads_.run();
}

SettingsPrivacyPage::~SettingsPrivacyPage() = default;

void SettingsPrivacyPage::refresh() {
    auto overlay = overlay_.lock();
    auto account = account_.lock();
    auto preferences = preferences_.lock();
    // With any of the three areas gone the page keeps what it last showed rather than mixing old
    // and new state.
    if (!overlay || !account || !preferences) return;
    const auto& controller = overlay->windowCapturePrivacy();
    // A missing controller counts as capture privacy not being available, and captureLines() below
    // then gets no reason text from it.
    const bool available = controller && controller->isAvailable();
    const SettingsPrivacyPill pill = PrivacyPolicy::pill(overlay->capturePrivacyEnabled(), available);
    if (pill_->title() != privacyQtext(pill.title)) pill_->setTitle(privacyQtext(pill.title));
    if (pill_->symbol() != pill.symbol) pill_->setSymbol(pill.symbol);
    const QColor colour =
        pill.colour == SettingsPrivacyPill::Colour::accent ? NimbraTheme::accent() : NimbraTheme::secondaryText();
    if (pill_->color() != colour) pill_->setColor(colour);
    pill_->setAccessibleName(privacyQtext(pill.accessibleLabel));

    const auto lines =
        PrivacyPolicy::captureLines(available, controller ? controller->unavailableDescription() : std::nullopt);
    QStringList shown;
    for (const std::string& line : lines)
        shown << QString::fromStdString(line);
    const QString text = shown.join(QStringLiteral("\n"));
    if (captureLines_->text() != text) captureLines_->setText(text);

    const QString paragraph =
        privacyQtext(PrivacyPolicy::screenParagraph(account->cloudConfiguration(), preferences->screenPointerEnabled(),
                                                    preferences->hasScreenPointer()));
    // Written only when it differs, so a refresh for some other change leaves a selection the
    // reader made here alone.
    if (screen_->text() != paragraph) screen_->setText(paragraph);
}

} // namespace nimbra::gui
