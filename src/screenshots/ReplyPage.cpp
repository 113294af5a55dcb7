// The reply page: one assistant reply with every kind of block the reply view
// shows, and a table over the view's size limits.
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>

#include "gui/look/NimbraTheme.hpp"
#include "gui/look/TextStyles.hpp"
#include "gui/reply/AssistantResponseView.hpp"
#include "gui/reply/AssistantTableView.hpp"
#include "screenshots/ScreenshotPages.hpp"

namespace nimbra::screenshots {

namespace {

// A raw literal ends at the first closing parenthesis followed directly by a double quote, so the
// sample text must not contain that pair. The last fence is left open on purpose, as in a reply
// still arriving; text added after it would become part of that code block, so new samples belong
// above it.
constexpr const char* reply = R"(# Quarterly review

Here is the summary with *emphasis*, **strong words**, ***both at once***, ~~a struck phrase~~, `inline code` and a [link](https://example.com) that shows only its text.
Line breaks and   spaces stay as written; so do list markers and quotes:
- first item
> a quoted line

## Decisions
### Owners
#### Dates
##### Risks
###### Notes

```python
def total(items: list[int]) -> int:
    """Add up the items."""
    return sum(items)  # built in
```

```sql
SELECT name, COUNT(*) AS meetings
FROM sessions
WHERE started_at > '2026-01-01'
GROUP BY name;
```

```typescript
interface Note { id: string; text: string }
const notes: Note[] = [];
export function add(note: Note): number {
  return notes.push(note) + 0x10;
}
```

| Item | Owner | Budget |
|:-----|:-----:|-------:|
| Launch plan | Dana | 1,200 |
| Hiring, with a description long enough to wrap inside its column | **Lee** | 15,000 |
| `research` | Sam | 300 |

```bash
# still streaming: this block has no closing fence yet
for f in *.log; do
  gzip "$f")";

// A table wider than any reply may show.
AssistantResponseTable oversizedTable() {
    // Headers and alignments grow together, one of each per column, from "Column 1" to "Column
    // 33". The single row is a copy of the headers, so its cell count matches.
    AssistantResponseTable table;
    for (int c = 0; c < 33; ++c) {
        table.headers.push_back("Column " + std::to_string(c + 1));
        table.alignments.push_back(AssistantTableAlignment::leading);
    }
    table.rows.push_back(table.headers);
    return table;
}

} // namespace

std::unique_ptr<QWidget> makeReplyPage() {
    auto page = std::make_unique<QWidget>();
    page->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(page.get());
    column->setContentsMargins(24, 24, 24, 24);
    // Uses the reply view's own spacing constant, so changing it there also moves the caption and
    // the table here.
    column->setSpacing(gui::AssistantResponseView::blockSpacing);

    auto* view = new gui::AssistantResponseView(page.get());
    view->setText(reply);
    column->addWidget(view);

    auto* caption = new QLabel(QStringLiteral("A table of 33 columns:"), page.get());
    caption->setFont(gui::TextStyles::font(gui::TextStyle::caption));
    caption->setPalette(gui::NimbraTheme::secondaryTextPalette(caption->palette()));
    column->addWidget(caption);
    auto* tooLarge = new gui::AssistantTableView(page.get());
    // Given to the table view directly as data, so this sample does not pass through the reply
    // text above.
    tooLarge->setTable(oversizedTable());
    column->addWidget(tooLarge);
    // The page is first laid out far taller than it needs and then cut below its last child; this
    // stretch takes the excess, so the widgets keep their heights and the cut falls in the right
    // place.
    column->addStretch(1);
    return page;
}

} // namespace nimbra::screenshots
