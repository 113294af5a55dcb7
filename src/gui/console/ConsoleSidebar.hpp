#pragma once

// The console's left column: the brand header ("Nimbra" beside the mark),
// the "TEST ENVIRONMENT" line in a testing build, the five navigation rows
// and the footer with the account button and the overlay toggle. It shows
// what `ConsoleSidebarPolicy` answers for the model's values and calls the
// given actions; it keeps nothing of its own but each row's hover.
//
//     auto* sidebar = new ConsoleSidebar(account.isTestingEnvironment(), actions);
//     sidebar->apply(SidebarInput::of(*navigation, *account, *capture, *overlay));
//
// Object names for tests: "sidebarRow:<title>", "accountButton",
// "overlayToggle", "testEnvironmentLine".
//
// Thread-safety: GUI thread only.

#include <functional>
#include <optional>
#include <vector>

#include <QtWidgets/QWidget>

#include "appcore/console/ConsoleSidebarPolicy.hpp"

class QToolButton;

namespace nimbra::gui {

class ConsoleAccountButton;
class ConsoleNavigationRow;

struct ConsoleSidebarActions {
    std::function<void(const ConsoleDestination&)> navigate;
    std::function<void()> openAccount;
    std::function<void()> toggleOverlay;
};

class ConsoleSidebar final : public QWidget {
    Q_OBJECT

public:
    static constexpr int minimumWidth = 200;
    static constexpr int idealWidth = 250;
    static constexpr int maximumWidth = 280;

    ConsoleSidebar(bool isTestingEnvironment, ConsoleSidebarActions actions, QWidget* parent = nullptr);
    ~ConsoleSidebar() override;

    // Shows `input`, changing only what differs from the last one.
    void apply(const SidebarInput& input);

    const std::vector<ConsoleNavigationRow*>& rows() const { return rows_; }
    ConsoleAccountButton* accountButton() const { return account_; }
    QToolButton* overlayToggle() const { return overlayToggle_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ConsoleSidebarActions actions_;
    std::vector<ConsoleNavigationRow*> rows_;
    ConsoleAccountButton* account_ = nullptr;
    QToolButton* overlayToggle_ = nullptr;
    std::optional<SidebarInput> shown_;
};

} // namespace nimbra::gui
