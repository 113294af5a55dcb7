/*
 * Follows the desktop's animation switch through child processes and keeps its inverse in
 * reduced_. The constructor starts one read and a lasting watcher; both pass their text to take,
 * which emits changed when the value flips. The reduced method answers from the stored value at
 * once and starts another read if the watcher is not running.
 */
#include "gui/platform/ReduceMotionSetting.hpp"

#include <utility>

#include <QProcess>

namespace nimbra::gui {

namespace {

const QStringList gnomeKey{QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations")};

} // namespace

std::shared_ptr<ReduceMotionSetting> ReduceMotionSetting::make(QStringList get, QStringList monitor) {
    // Filling in empty commands here keeps front() valid on both lists when the processes are
    // started.
    if (get.isEmpty()) get = QStringList{QStringLiteral("gsettings"), QStringLiteral("get")} + gnomeKey;
    if (monitor.isEmpty()) monitor = QStringList{QStringLiteral("gsettings"), QStringLiteral("monitor")} + gnomeKey;
    return std::shared_ptr<ReduceMotionSetting>(new ReduceMotionSetting(std::move(get), std::move(monitor)));
}

ReduceMotionSetting::ReduceMotionSetting(QStringList get, QStringList monitor)
    : get_(std::move(get)), monitor_(std::move(monitor)) {
    read();
    watching_ = new QProcess(this);
    connect(watching_, &QProcess::readyReadStandardOutput, this, [this] {
        // One line per change: "enable-animations: false".
        while (watching_->canReadLine()) {
            const QString line = QString::fromUtf8(watching_->readLine()).trimmed();
            // For "enable-animations: false" the colon is at 17, and the text from 18 on trims to
            // "false". A line without a colon is ignored.
            const qsizetype colon = line.lastIndexOf(QLatin1Char(':'));
            if (colon >= 0) take(line.mid(colon + 1).trimmed());
        }
    });
    watching_->start(monitor_.front(), monitor_.mid(1));
}

ReduceMotionSetting::~ReduceMotionSetting() {
    for (QProcess* process : {reading_, watching_}) {
        if (!process) continue;
        // Disconnected before the kill, so the finished signal does not run the lambdas while the
        // object is being destroyed.
        process->disconnect(this);
        process->kill();
        process->waitForFinished(1000);
    }
}

bool ReduceMotionSetting::reduced() {
    // Without a watch (it ended or never started), each use asks anew; the
    // answer serves the next use.
    if (watching_ && watching_->state() == QProcess::NotRunning && !reading_) read();
    return reduced_;
}

void ReduceMotionSetting::read() {
    // One read at a time: reading_ is set until the process finishes or fails to start.
    if (reading_) return;
    reading_ = new QProcess(this);
    connect(reading_, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        // Cleared before take, whose signal may lead a listener back into reduced and so into a
        // new read. The process is emitting this signal, so it is deleted later.
        QProcess* done = std::exchange(reading_, nullptr);
        if (status == QProcess::NormalExit && code == 0) take(QString::fromUtf8(done->readAllStandardOutput()).trimmed());
        done->deleteLater();
    });
    connect(reading_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // A process that fails to start sends no finished signal, so it is cleaned up here; after
        // a crash, finished does it.
        if (error != QProcess::FailedToStart || !reading_) return;
        std::exchange(reading_, nullptr)->deleteLater();
    });
    reading_->start(get_.front(), get_.mid(1));
}

void ReduceMotionSetting::take(const QString& value) {
    // Other text, such as empty output, leaves the last value standing.
    if (value != QLatin1String("true") && value != QLatin1String("false")) return;
    const bool reduced = value == QLatin1String("false");
    if (reduced == reduced_) return;
    reduced_ = reduced;
    Q_EMIT changed(reduced_);
}

} // namespace nimbra::gui
