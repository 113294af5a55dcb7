#pragma once

// The desktop's reduce-motion setting (GNOME's "enable-animations" switched
// off), read without ever waiting on the GUI thread: `gsettings get` once,
// then `gsettings monitor` reports each change, both as child processes
// whose output arrives as events. Until the first answer, and where
// gsettings is missing or the key unknown, motion is not reduced.
//
//     auto setting = ReduceMotionSetting::make();
//     ports.reduceMotion = [setting] { return setting->reduced(); };
//
// Thread-safety: GUI thread only.

#include <memory>

#include <QObject>
#include <QStringList>

class QProcess;

namespace nimbra::gui {

class ReduceMotionSetting final : public QObject {
    Q_OBJECT

public:
    // The commands are for tests; by default gsettings reads the GNOME key.
    static std::shared_ptr<ReduceMotionSetting> make(QStringList get = {}, QStringList monitor = {});
    ~ReduceMotionSetting() override;

    // The last value read; asks again when nothing watches for changes.
    bool reduced();

Q_SIGNALS:
    void changed(bool reduced);

private:
    ReduceMotionSetting(QStringList get, QStringList monitor);
    void read();
    void take(const QString& value);

    QStringList get_;
    QStringList monitor_;
    QProcess* reading_ = nullptr;
    QProcess* watching_ = nullptr;
    bool reduced_ = false;
};

} // namespace nimbra::gui
