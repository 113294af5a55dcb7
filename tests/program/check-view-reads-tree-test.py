#!/usr/bin/env python3
"""scripts/check-view-reads fails where a view reads what it does not follow:
a refresh run past its `FollowedReads` (by name, through another object of
the class, however that object is declared), a `FollowedReads` never run, and
a member of an area interface that reads plain state without noting the read,
before noting it, in a helper, or notes another area's signal instead.

    check-view-reads-tree-test.py <the script>

Each case is a small tree: a view and an area model that pass the check, with
one file replaced.
"""
import pathlib
import subprocess
import sys
import tempfile

AREA = """\
#pragma once
class ObjectWillChange;
class AppClock {
public:
    virtual ~AppClock() = default;
    virtual ObjectWillChange& clockWillChange() = 0;
    virtual int hour() const = 0;
    virtual int minute() const = 0;
    virtual bool morning() const = 0;
    virtual const WorkGate& workGate() const = 0;
    virtual void setHour(int hour) = 0;
};
class AppAlarm {
public:
    virtual ~AppAlarm() = default;
    virtual ObjectWillChange& alarmWillChange() = 0;
    virtual bool ringing() const = 0;
};
"""

MODEL = """\
#pragma once
#include "appcore/areas/AppClock.hpp"
class ClockModel final : public AppClock, public AppAlarm {
public:
    ObjectWillChange& clockWillChange() override { return clockWillChange_; }
    ObjectWillChange& alarmWillChange() override { return alarmWillChange_; }
    bool ringing() const override { return ringing_.get(); }
    int hour() const override { return hour_.get(); }
    int minute() const override {
        clockWillChange_.noteRead();
        return minute_;
    }
    bool morning() const override;
    const WorkGate& workGate() const override { return *workGate_; }
    void setHour(int hour) override { hour_.set(hour); }

private:
    ObjectWillChange clockWillChange_{main_};
    ObjectWillChange alarmWillChange_{main_};
    Published<int> hour_{clockWillChange_, 0};
    Published<bool> ringing_{alarmWillChange_, false};
    int minute_ = 0;
    std::shared_ptr<WorkGate> workGate_;
};
"""

MODEL_SOURCE = """\
#include "appcore/app/ClockModel.hpp"
bool ClockModel::morning() const { return hour() < 12; }
"""

VIEW = """\
#pragma once
#include "appcore/observation/FollowedReads.hpp"
class ClockView : public QWidget {
public:
    explicit ClockView(std::shared_ptr<AppClock> clock);
    void refresh();

private:
    std::shared_ptr<AppClock> clock_;
    QLabel* label_ = nullptr;
    FollowedReads reads_{[this] { refresh(); }};
};
"""

VIEW_SOURCE = """\
#include "gui/clock/ClockView.hpp"
ClockView::ClockView(std::shared_ptr<AppClock> clock) : clock_(std::move(clock)) {
    label_ = new QLabel(this);
    connect(button_, &QPushButton::clicked, this, [this] {
        clock_->setHour(clock_->hour() + 1);
        reads_.run();
    });
    reads_.run();
}
void ClockView::refresh() { label_->setText(QString::number(clock_->hour())); }
"""

PARENT_SOURCE = """\
#include "gui/clock/ClockView.hpp"
void ClockPage::build() {
    auto* view = new ClockView(clock_);
    column_->addWidget(view);
}
"""

BASE = {
    "appcore/areas/AppClock.hpp": AREA,
    "appcore/app/ClockModel.hpp": MODEL,
    "appcore/app/ClockModel.cpp": MODEL_SOURCE,
    "gui/clock/ClockView.hpp": VIEW,
    "gui/clock/ClockView.cpp": VIEW_SOURCE,
    "gui/clock/ClockPage.cpp": PARENT_SOURCE,
}


def replaced(path, old, new):
    text = BASE[path]
    assert old in text, (path, old)
    return {path: text.replace(old, new)}


# What each case changes, and whether the check must fail on it.
CASES = [
    ("the good tree", {}, False),
    # Views.
    ("the view refreshes itself instead of running its reads (the first pass follows nothing)",
     replaced("gui/clock/ClockView.cpp", "    reads_.run();\n}", "    refresh();\n}"), True),
    ("a click re-reads through refresh() instead of a pass",
     replaced("gui/clock/ClockView.cpp", "        reads_.run();\n    });", "        refresh();\n    });"), True),
    ("a Qt signal is connected to the refresh",
     replaced("gui/clock/ClockView.cpp", "    reads_.run();\n}", "    connect(menu_, &QMenu::aboutToShow, this, &ClockView::refresh);\n    reads_.run();\n}"),
     True),
    ("another view calls the refresh of one it made",
     replaced("gui/clock/ClockPage.cpp", "    column_->addWidget(view);", "    column_->addWidget(view);\n    view->refresh();"),
     True),
    ("the refresh called through this",
     replaced("gui/clock/ClockView.cpp", "    reads_.run();\n}", "    this->refresh();\n    reads_.run();\n}"), True),
    ("a view made before it knew its refresh, never run",
     {"gui/clock/LateView.cpp": "void LateView::build() {\n    reads_.setRefresh([this] { show(); });\n}\n"
                                "void LateView::show() { label_->setText(clock_->hour()); }\n"}, True),
    ("a view made before it knew its refresh, run",
     {"gui/clock/LateView.cpp": "void LateView::build() {\n    reads_.setRefresh([this] { show(); });\n"
                                "    reads_.run();\n}\n"
                                "void LateView::show() { label_->setText(clock_->hour()); }\n"}, False),
    ("a refresh of another class with the same name is no offence",
     replaced("gui/clock/ClockPage.cpp", "    column_->addWidget(view);",
              "    column_->addWidget(view);\n    SidewaysScrollArea* scroll = area();\n    scroll->refresh();"), False),
    # The model's area members.
    ("a member reads plain state without noting it",
     replaced("appcore/app/ClockModel.hpp", "        clockWillChange_.noteRead();\n", ""), True),
    ("a member defined in a source file reads plain state without noting it",
     replaced("appcore/app/ClockModel.cpp", "return hour() < 12;", "return minute_ < 30;"), True),
    ("a member reads plain state beside a noted read, without noting its own",
     replaced("appcore/app/ClockModel.cpp", "return hour() < 12;", "return hour() < 12 && minute_ < 30;"), True),
    ("a member reads a published value without get()",
     replaced("appcore/app/ClockModel.hpp", "return hour_.get();", "return hour_.getUnfollowed();"), True),
    ("a member reads a published value and notes the narrower signal",
     replaced("appcore/app/ClockModel.hpp", "return hour_.get();",
              "clockWillChange_.noteRead();\n        return hour_.getUnfollowed();"), False),
    ("a handle fixed before the first view needs no note",
     replaced("appcore/app/ClockModel.hpp", "return *workGate_;", "return *workGate_;"), False),
    ("a member notes another area's signal instead of its own",
     replaced("appcore/app/ClockModel.hpp", "clockWillChange_.noteRead();", "alarmWillChange_.noteRead();"), True),
    ("a member reads another area's published value and its own unfollowed",
     replaced("appcore/app/ClockModel.hpp", "return hour_.get();",
              "return ringing_.get() ? 0 : hour_.getUnfollowed();"), True),
    ("a member returns before it notes",
     replaced("appcore/app/ClockModel.hpp", "        clockWillChange_.noteRead();\n",
              "        if (hour_.getUnfollowed() > 12) return 0;\n        clockWillChange_.noteRead();\n"), True),
    ("a member reads plain state before it notes",
     replaced("appcore/app/ClockModel.hpp", "        clockWillChange_.noteRead();\n        return minute_;",
              "        const int minute = minute_;\n        clockWillChange_.noteRead();\n        return minute;"),
     True),
    ("a member's plain read moved into a helper that notes nothing",
     {**replaced("appcore/app/ClockModel.cpp", "return hour() < 12;", "return hour() < 12 && minuteOf() < 30;"),
      **replaced("appcore/app/ClockModel.hpp", "    bool morning() const override;",
                 "    bool morning() const override;\n    int minuteOf() const { return minute_; }")}, True),
    ("a member's plain read in a helper that notes it",
     {**replaced("appcore/app/ClockModel.cpp", "return hour() < 12;", "return hour() < 12 && minuteOf() < 30;"),
      **replaced("appcore/app/ClockModel.hpp", "    bool morning() const override;",
                 "    bool morning() const override;\n"
                 "    int minuteOf() const {\n        clockWillChange_.noteRead();\n        return minute_;\n    }")},
     False),
    ("a noexcept member reads plain state without noting it",
     {**replaced("appcore/areas/AppClock.hpp", "virtual bool morning() const = 0;",
                 "virtual bool morning() const noexcept = 0;"),
      **replaced("appcore/app/ClockModel.hpp", "bool morning() const override;", "bool morning() const noexcept override;"),
      **replaced("appcore/app/ClockModel.cpp", "bool ClockModel::morning() const { return hour() < 12; }",
                 "bool ClockModel::morning() const noexcept { return minute_ < 30; }")}, True),
    ("a noexcept member that notes its read",
     {**replaced("appcore/areas/AppClock.hpp", "virtual bool morning() const = 0;",
                 "virtual bool morning() const noexcept = 0;"),
      **replaced("appcore/app/ClockModel.hpp", "bool morning() const override;", "bool morning() const noexcept override;"),
      **replaced("appcore/app/ClockModel.cpp", "bool ClockModel::morning() const {",
                 "bool ClockModel::morning() const noexcept {")}, False),
    ("a member defined noexcept reads plain state without noting it",
     replaced("appcore/app/ClockModel.cpp", "bool ClockModel::morning() const { return hour() < 12; }",
              "bool ClockModel::morning() const noexcept(true) { return minute_ < 30; }"), True),
    ("a member with a trailing return type reads plain state without noting it",
     replaced("appcore/app/ClockModel.cpp", "bool ClockModel::morning() const { return hour() < 12; }",
              "auto ClockModel::morning() const -> bool { return minute_ < 30; }"), True),
    # Views reaching another view's refresh.
    ("another view runs the refresh by name",
     replaced("gui/clock/ClockPage.cpp", "    column_->addWidget(view);",
              '    column_->addWidget(view);\n    QMetaObject::invokeMethod(view, "refresh", Qt::QueuedConnection);'), True),
    ("the view runs its own refresh by name",
     replaced("gui/clock/ClockView.cpp", "    reads_.run();\n}", '    QMetaObject::invokeMethod(this, "refresh()");\n}'), True),
    ("a method of another name run by name is no offence",
     replaced("gui/clock/ClockPage.cpp", "    column_->addWidget(view);",
              '    column_->addWidget(view);\n    QMetaObject::invokeMethod(view, "update");'), False),
    ("an auto view found among the children",
     replaced("gui/clock/ClockPage.cpp", "    column_->addWidget(view);",
              "    column_->addWidget(view);\n    auto* found = findChild<ClockView*>();\n    found->refresh();"), True),
    ("an auto view cast from a widget",
     replaced("gui/clock/ClockPage.cpp", "    column_->addWidget(view);",
              "    column_->addWidget(view);\n    auto* shown = qobject_cast<ClockView*>(column_->itemAt(0)->widget());\n"
              "    shown->refresh();"), True),
    ("an auto view held as a unique pointer",
     replaced("gui/clock/ClockPage.cpp", "    column_->addWidget(view);",
              "    column_->addWidget(view);\n    auto spare = std::make_unique<ClockView>(clock_);\n    spare->refresh();"),
     True),
    ("a view's refresh called from a .h header",
     {"gui/clock/ClockPoke.h": "#pragma once\ninline void poke(ClockView* view) { view->refresh(); }\n"}, True),
]


def fails(script, changes):
    with tempfile.TemporaryDirectory() as directory:
        root = pathlib.Path(directory)
        for path, text in {**BASE, **changes}.items():
            (root / path).parent.mkdir(parents=True, exist_ok=True)
            (root / path).write_text(text, encoding="utf-8")
        result = subprocess.run([sys.executable, script, "--models", str(root / "appcore"), str(root / "gui")],
                                capture_output=True, text=True)
        if result.returncode not in (0, 1):
            raise SystemExit(f"the check broke:\n{result.stderr}")
        return result.returncode == 1, result.stdout


def main(argv):
    script = argv[1]
    wrong = 0
    for what, changes, expected in CASES:
        failed, output = fails(script, changes)
        if failed != expected:
            wrong += 1
            print(("not caught: " if expected else "failed wrongly: ") + what)
            if output:
                print("    " + output.strip().replace("\n", "\n    "))
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
