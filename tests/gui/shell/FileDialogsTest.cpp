// The file dialogs: the platform's dialog unless the environment forces
// Qt's own, the start folder (the one last used for the same purpose while
// it still exists, else Documents, else home) and how a choice is kept.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtWidgets/QFileDialog>

#include "adapters/settings/SettingsFile.hpp"
#include "gui/meeting/ExportSaveDialog.hpp"
#include "gui/modes/ModeDocumentChooserDialog.hpp"
#include "gui/shell/FileDialogs.hpp"

namespace nimbra::gui::filedialogstest {
namespace {

// Sets the widget-dialog switch for one scope and puts it back after.
class WidgetSwitch {
public:
    // The initializer reads the old value and the body reads whether it was set, both before the
    // environment changes. qgetenv returns an empty array for an unset variable and for an empty
    // one alike, so had_ is what tells them apart on the way back.
    explicit WidgetSwitch(std::optional<QByteArray> value) : saved_(qgetenv(FileDialogs::widgetDialogVariable)) {
        had_ = qEnvironmentVariableIsSet(FileDialogs::widgetDialogVariable);
        if (value) {
            qputenv(FileDialogs::widgetDialogVariable, *value);
        } else {
            qunsetenv(FileDialogs::widgetDialogVariable);
        }
    }
    // Runs on every way out of the scope, a failed ASSERT included, so one case cannot leave its
    // setting to the next. An unset variable is removed again, not left behind as an empty one.
    ~WidgetSwitch() {
        if (had_) {
            qputenv(FileDialogs::widgetDialogVariable, saved_);
        } else {
            qunsetenv(FileDialogs::widgetDialogVariable);
        }
    }

private:
    QByteArray saved_;
    bool had_ = false;
};

// The expected folder is worked out on the running machine, since Documents may be missing there.
// The empty check has to come first: a QDir made from an empty path means the current directory,
// which exists.
QString fallbackFolder() {
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return !documents.isEmpty() && QDir(documents).exists() ? documents : QDir::homePath();
}

class FileDialogsTest : public ::testing::Test {
protected:
    FileDialogsTest() : settings(std::filesystem::path(folder.path().toStdString()) / "settings.json") {}

    // Returns the path without a trailing slash, the form the tests compare with startFolder as
    // plain text.
    QString makeFolder(const QString& name) {
        QDir(folder.path()).mkpath(name);
        return QDir(folder.path()).filePath(name);
    }

    // Must stay declared before settings, whose path is built from this folder in the constructor.
    QTemporaryDir folder;
    SettingsFile settings;
};

TEST_F(FileDialogsTest, ThePlatformDialogUnlessTheEnvironmentForcesQtsOwn) {
    struct Case {
        const char* name;
        std::optional<QByteArray> value;
        bool widget;
    };
    // The value "0" is the case that shows setting the variable is not enough to force Qt's
    // dialog.
    for (const Case& c : {Case{"unset", std::nullopt, false}, Case{"forced", QByteArray("1"), true},
                          Case{"other value", QByteArray("0"), false}}) {
        SCOPED_TRACE(c.name);
        // Made anew for each case and before the dialogs are built; it is undone at the end of the
        // round.
        const WidgetSwitch scope(c.value);
        EXPECT_EQ(FileDialogs::widgetDialogForced(), c.widget);
        std::unique_ptr<QFileDialog> exportDialog(
            makeExportSaveDialog(nullptr, QStringLiteral("Export meeting"), QStringLiteral("Sync.md"), true));
        std::unique_ptr<QFileDialog> referenceDialog(makeModeDocumentDialog(nullptr));
        EXPECT_EQ(exportDialog->testOption(QFileDialog::DontUseNativeDialog), c.widget);
        EXPECT_EQ(referenceDialog->testOption(QFileDialog::DontUseNativeDialog), c.widget);
    }
}

TEST_F(FileDialogsTest, EachDialogStartsInItsLastFolderWhileItExists) {
    const QString exports = makeFolder(QStringLiteral("exports"));
    const QString references = makeFolder(QStringLiteral("references"));
    // Nothing kept yet: Documents (or home).
    EXPECT_EQ(FileDialogs::startFolder(&settings, FileDialogs::exportFolderKey), fallbackFolder());
    EXPECT_EQ(FileDialogs::startFolder(nullptr, FileDialogs::exportFolderKey), fallbackFolder());

    // Takes the chosen file's path but keeps its folder: "exports/Weekly sync.md" gives back
    // "exports". The file is never created here, only its folder is.
    FileDialogs::remember(&settings, FileDialogs::exportFolderKey, exports + QStringLiteral("/Weekly sync.md"));
    FileDialogs::remember(&settings, FileDialogs::referenceFileFolderKey, references + QStringLiteral("/brief.pdf"));
    EXPECT_EQ(FileDialogs::startFolder(&settings, FileDialogs::exportFolderKey), exports);
    EXPECT_EQ(FileDialogs::startFolder(&settings, FileDialogs::referenceFileFolderKey), references);
    // Kept in the settings file: a later run reads it back.
    SettingsFile reread(settings.path());
    EXPECT_EQ(FileDialogs::startFolder(&reread, FileDialogs::exportFolderKey), exports);

    const WidgetSwitch scope(QByteArray("1"));
    std::unique_ptr<QFileDialog> exportDialog(makeExportSaveDialog(
        nullptr, QStringLiteral("Export meeting"), QStringLiteral("Sync.md"), true, &settings));
    std::unique_ptr<QFileDialog> referenceDialog(makeModeDocumentDialog(nullptr, &settings));
    // Canonical paths resolve symbolic links on both sides, so a temporary folder reached through
    // a link still matches. A missing folder has an empty canonical path, hence the comparison
    // before the removal below.
    EXPECT_EQ(QDir(exportDialog->directory()).canonicalPath(), QDir(exports).canonicalPath());
    EXPECT_EQ(QDir(referenceDialog->directory()).canonicalPath(), QDir(references).canonicalPath());

    // A folder that went away: back to Documents.
    ASSERT_TRUE(QDir(exports).removeRecursively());
    EXPECT_EQ(FileDialogs::startFolder(&settings, FileDialogs::exportFolderKey), fallbackFolder());
    // The two keys are independent: losing the export folder leaves the reference folder as it
    // was.
    EXPECT_EQ(FileDialogs::startFolder(&settings, FileDialogs::referenceFileFolderKey), references);
}

} // namespace
} // namespace nimbra::gui::filedialogstest
