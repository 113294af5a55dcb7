#pragma once

// A picture of a widget without text carets: a focused field's caret
// blinks, so whether a grab shows it depends on the moment, and a picture
// of a page is not a moment of typing. The fields are drawn as they are
// otherwise (focus, selection, placeholder) and put back after the grab.
//
//     grabWithoutCarets(*page).save(file, "PNG");
//
// Thread-safety: GUI thread only.

#include <QtGui/QPixmap>

class QWidget;

namespace nimbra::gui {

QPixmap grabWithoutCarets(QWidget& widget);

} // namespace nimbra::gui
