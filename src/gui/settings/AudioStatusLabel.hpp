#pragma once

// The readiness of one audio part as the settings page shows it: the
// state's symbol and title at 13 in the state's tone, and that tone's colour
// for the other views that show a state (the set-up view's pills).
//
//     auto* status = new AudioStatusLabel(row);
//     status->setStatus(AudioSetupViewPolicy::status(readiness));
//
// Thread-safety: GUI thread only.

#include <QtGui/QColor>
#include <QtWidgets/QWidget>

#include "appcore/settings/AudioSetupViewPolicy.hpp"

class QLabel;

namespace nimbra::gui {

// The colour of a status tone: accent, warning, or the secondary text.
QColor audioToneColour(AudioStatusTone tone);

class AudioStatusLabel final : public QWidget {
    Q_OBJECT

public:
    explicit AudioStatusLabel(QWidget* parent = nullptr);
    void setStatus(const AudioStatusLook& look);
    QString title() const;
    const AudioStatusLook& status() const { return look_; }

private:
    QLabel* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    AudioStatusLook look_{};
};

} // namespace nimbra::gui
