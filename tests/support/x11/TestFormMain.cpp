// An ordinary form of another program, for the guidance tests that watch
// typing on a private X server: one Qt field in a window of its own,
// unfocused until clicked.
//
//   nimbra-test-form line|box|spin|combo WIDTH HEIGHT [PLACEHOLDER]
//
// "line" is a QLineEdit, "box" a QPlainTextEdit (proportional font, thin
// caret), "spin" a QSpinBox (showing 0), "combo" an editable QComboBox (its
// line edit empty), WIDTH × HEIGHT pixels at `fieldOffset` inside a window titled
// "Form" that is `2 × fieldOffset` larger. The window keeps the keyboard
// focus on itself, so the field shows neither its focus frame nor its caret
// until a click puts the focus into it, as in a form the user has just
// opened. The fonts are the system's sans-serif; the field is drawn as
// common desktop themes draw it: a thin grey border that becomes a 2-pixel
// accent ring while the field has the focus.

#include <cstdio>
#include <cstdlib>

#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QWidget>

namespace {

constexpr int fieldOffset = 40;

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const QStringList kinds{QStringLiteral("line"), QStringLiteral("box"), QStringLiteral("spin"),
                            QStringLiteral("combo")};
    if (arguments.size() < 4 || !kinds.contains(arguments[1])) {
        std::fprintf(stderr, "usage: nimbra-test-form line|box|spin|combo WIDTH HEIGHT [PLACEHOLDER]\n");
        return 2;
    }
    const int width = arguments[2].toInt();
    const int height = arguments[3].toInt();
    const QString placeholder = arguments.size() > 4 ? arguments[4] : QString();
    if (width <= 0 || height <= 0) return 2;

    QWidget window;
    window.setWindowTitle(QStringLiteral("Form"));
    window.setFixedSize(width + 2 * fieldOffset, height + 2 * fieldOffset);
    // The window itself holds the focus until the field is clicked.
    window.setFocusPolicy(Qt::StrongFocus);
    QWidget* field = nullptr;
    if (arguments[1] == QLatin1String("line")) {
        auto* line = new QLineEdit(&window);
        line->setPlaceholderText(placeholder);
        field = line;
    } else if (arguments[1] == QLatin1String("box")) {
        auto* box = new QPlainTextEdit(&window);
        box->setPlaceholderText(placeholder);
        field = box;
    } else if (arguments[1] == QLatin1String("spin")) {
        auto* spin = new QSpinBox(&window);
        spin->setRange(0, 99999999);
        field = spin;
    } else {
        auto* combo = new QComboBox(&window);
        combo->setEditable(true);
        combo->addItems({QStringLiteral("Ada Lovelace"), QStringLiteral("Grace Hopper")});
        combo->setCurrentIndex(-1);
        combo->lineEdit()->setPlaceholderText(placeholder);
        field = combo;
    }
    field->setStyleSheet(QStringLiteral(
        "QLineEdit, QPlainTextEdit, QSpinBox, QComboBox { background: white; color: #1e1e1e;"
        " border: 1px solid #c0bfbc; border-radius: 4px; padding: 1px 5px; }"
        "QComboBox QLineEdit { border: none; padding: 0px; }"
        "QLineEdit:focus, QPlainTextEdit:focus, QSpinBox:focus, QComboBox:focus { border: 2px solid #3584e4;"
        " padding: 0px 4px; }"));
    field->setFocusPolicy(Qt::ClickFocus);
    field->setGeometry(fieldOffset, fieldOffset, width, height);
    window.show();
    window.setFocus(Qt::OtherFocusReason);
    return QApplication::exec();
}
