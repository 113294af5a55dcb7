#include "gui/reply/AssistantResponseView.hpp"


#include "foundation/Clock.hpp"
#include "gui/look/TextStyles.hpp"
#include "gui/reply/AssistantCodeBlock.hpp"
#include "gui/reply/AssistantTableView.hpp"
#include "gui/reply/ReplyColumnLayout.hpp"
#include "gui/reply/ReplyTextLines.hpp"

namespace nimbra::gui {

namespace {

using Kind = AssistantResponseBlock::Kind;

// Headings of levels 1 and 2 share one style, levels 3 to 6 the other.
QFont headingFont(int level) {
    return level <= 2 ? TextStyles::font(TextStyle::title3, QFont::DemiBold) : TextStyles::font(TextStyle::headline);
}

Kind kindOf(const QWidget* widget) {
    if (qobject_cast<const AssistantCodeBlock*>(widget) != nullptr) return Kind::code;
    if (qobject_cast<const AssistantTableView*>(widget) != nullptr) return Kind::table;
    const auto* lines = qobject_cast<const ReplyTextLines*>(widget);
    return lines != nullptr && lines->accessibleRole() == QAccessible::Heading ? Kind::heading : Kind::text;
}

} // namespace

AssistantResponseView::AssistantResponseView(QWidget* parent)
    : AssistantResponseView(SystemClock::shared(), ReplyFrameTimer::shared(), parent) {}

AssistantResponseView::AssistantResponseView(const Clock& clock, ReplyFrameTimer& frames, QWidget* parent)
    : QWidget(parent), frames_(frames), pacer_(clock) {
    setObjectName(QStringLiteral("reply"));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // It draws nothing of its own and places its blocks from its top: a
    // taller view leaves what it showed in place.
    setAttribute(Qt::WA_StaticContents);
    column_ = std::make_unique<ReplyColumnLayout>(blockSpacing);
}

AssistantResponseView::~AssistantResponseView() { frames_.withdraw(this); }

void AssistantResponseView::setText(std::string text) {
    setText(std::make_shared<const std::string>(std::move(text)));
}

void AssistantResponseView::setText(std::shared_ptr<const std::string> text) {
    pacer_.offer(std::move(text));
    // The first text shows at once; later ones wait for a frame.
    if (pacer_.evaluationCount() == 0) evaluateDue();
    if (pacer_.isWaiting()) frames_.request(this);
}

QWidget* AssistantResponseView::blockWidget(std::size_t index) const {
    return index < entries_.size() ? entries_[index].widget : nullptr;
}

QSize AssistantResponseView::sizeHint() const {
    hinted_ = column_->sizeHint();
    return hinted_;
}

QSize AssistantResponseView::minimumSizeHint() const { return column_->minimumSize(); }

int AssistantResponseView::heightForWidth(int width) const { return column_->heightForWidth(width); }

bool AssistantResponseView::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::LayoutRequest:
        // A block announced a new size: the ones the view changed were
        // marked where it changed them, the ones that may have changed on
        // their own when they heard of it (`eventFilter`).
        column_->setGeometry(rect());
        updateGeometry();
        break;
    case QEvent::Show:
        // Blocks that changed while the view was hidden posted nothing.
        column_->verifyAll();
        column_->setGeometry(rect());
        break;
    default: break;
    }
    return QWidget::event(event);
}

bool AssistantResponseView::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    // What makes a block ask for another size without the view changing it:
    // a child of its own that did (a layout request reaches the block
    // first), its font or style, its margins, a child shown or hidden.
    case QEvent::LayoutRequest:
    case QEvent::FontChange:
    case QEvent::StyleChange:
    case QEvent::ContentsRectChange:
    case QEvent::ShowToParent:
    case QEvent::HideToParent:
        // Usually the last block: looked for from the end.
        for (std::size_t i = entries_.size(); i-- > 0;) {
            if (entries_[i].widget == watched) {
                column_->blockMayHaveChanged(i);
                break;
            }
        }
        break;
    default: break;
    }
    return QWidget::eventFilter(watched, event);
}

void AssistantResponseView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    column_->setGeometry(rect());
    // A hint given before the view had a width was the blocks' own guess;
    // now measured at the real width, the layout above is told again (Qt
    // keeps a widget's hint until it announces a new one).
    if (hinted_.isValid() && column_->sizeHint() != hinted_) updateGeometry();
}

void AssistantResponseView::frameTick() {
    evaluateDue();
    if (pacer_.isWaiting()) frames_.request(this);
}

void AssistantResponseView::evaluateDue() {
    const std::shared_ptr<const std::string> due = pacer_.takeDue();
    if (!due) return;
    evaluate(*due);
    pacer_.finished();
}

void AssistantResponseView::evaluate(const std::string& text) {
    if (!cache_) cache_ = std::make_unique<AssistantResponseRenderCache>();
    const AssistantResponseRenderCache::Update update = cache_->blocks(text);
    const auto& blocks = update.blocks;
    bool touched = false;
    // Entries before `firstChanged` hold the very blocks the cache handed
    // back again: they are not looked at.
    for (std::size_t i = update.firstChanged; i < blocks.size(); ++i) {
        const AssistantResponseRenderedBlockPtr& block = blocks[i];
        if (i < entries_.size()) {
            Entry& entry = entries_[i];
            if (entry.block == block) continue;
            if (*entry.block == *block) {
                entry.block = block;
                continue;
            }
            entry.block = block;
            touched = true;
            if (kindOf(entry.widget) == block->source.kind) {
                showBlock(entry.widget, *block);
                column_->blockChanged(i);
                continue;
            }
            QWidget* replacement = makeBlockWidget(*block);
            column_->replaceAt(i, replacement);
            showNewBlock(replacement);
            delete entry.widget;
            entry.widget = replacement;
            continue;
        }
        touched = true;
        QWidget* widget = makeBlockWidget(*block);
        column_->append(widget);
        showNewBlock(widget);
        entries_.push_back(Entry{block, widget});
    }
    if (entries_.size() > blocks.size()) {
        touched = true;
        column_->truncate(blocks.size());
        while (entries_.size() > blocks.size()) {
            delete entries_.back().widget;
            entries_.pop_back();
        }
    }
    if (!touched) return;
    // Until its parent gave it a size the view's width is Qt's default, not
    // one it will show at: laying the blocks out for it would shape a long
    // reply twice. The blocks are placed when the view is given its size.
    if (testAttribute(Qt::WA_Resized)) column_->setGeometry(rect());
    // The parent's layout asks for the new height when it next lays out.
    updateGeometry();
    Q_EMIT contentChanged();
}

void AssistantResponseView::showNewBlock(QWidget* widget) {
    // Given the column's width first: a widget shown without a size sizes
    // itself to its own hint, laying its text out at a width it never gets.
    // The view has no layout, so showing the block activates no layout above
    // it; the column places it below, with the others.
    widget->resize(width(), 0);
    widget->show();
}

QWidget* AssistantResponseView::makeBlockWidget(const AssistantResponseRenderedBlock& block) {
    QWidget* widget = nullptr;
    switch (block.source.kind) {
    case Kind::text:
    case Kind::heading: {
        auto* lines = new ReplyTextLines(ReplyTextLines::Wrapping::wrap, this);
        lines->setObjectName(block.source.kind == Kind::heading ? QStringLiteral("heading")
                                                                : QStringLiteral("paragraph"));
        if (block.source.kind == Kind::heading) lines->setAccessibleRole(QAccessible::Heading);
        widget = lines;
        break;
    }
    case Kind::code: widget = new AssistantCodeBlock(this); break;
    case Kind::table: widget = new AssistantTableView(this); break;
    }
    widget->installEventFilter(this);
    showBlock(widget, block);
    return widget;
}

void AssistantResponseView::showBlock(QWidget* widget, const AssistantResponseRenderedBlock& block) {
    const AssistantResponseBlock& source = block.source;
    switch (source.kind) {
    case Kind::text:
    case Kind::heading: {
        auto* lines = static_cast<ReplyTextLines*>(widget);
        if (source.kind == Kind::heading) lines->setFont(headingFont(source.level));
        if (block.styled) lines->setStyledText(*block.styled);
        else lines->setPlainText(source.text);
        break;
    }
    case Kind::code: static_cast<AssistantCodeBlock*>(widget)->setCode(source.language, source.text, block.styled); break;
    case Kind::table: static_cast<AssistantTableView*>(widget)->setTable(source.table); break;
    }
}

} // namespace nimbra::gui
