#pragma once

// A published property of an observable model: its value, and the owning
// model's `ObjectWillChange` signal fired whenever the value really changes.
//
//     class AccountModel {
//         ObjectWillChange willChange_;
//         Published<AccountState> state_{willChange_, AccountState::signedOut()};
//     };
//     state_.set(AccountState::signedIn(profile)); // subscribers hear of it once
//
// Thread-safety: main executor only.

#include <cassert>
#include <concepts>
#include <utility>

#include "appcore/observation/ObjectWillChange.hpp"
#include "foundation/async/MainExecutor.hpp"

namespace nimbra {

template <class T>
class Published {
public:
    Published(ObjectWillChange& willChange, T initial) : willChange_(willChange), value_(std::move(initial)) {}

    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    // A read pass running now (a view's refresh) follows the owner's signal.
    const T& get() const {
        assert(willChange_.mainExecutor().isCurrent());
        willChange_.noteRead();
        return value_;
    }

    // Stores `value`; the owner's signal fires unless the value is equal to
    // the one held (for types that compare), so views redraw only on change.
    // Taken by reference, not by value: comparing a by-value parameter just
    // moved into makes GCC's release build warn that the moved-from string
    // may be uninitialised.
    void set(const T& value) {
        if (unchanged(value)) return;
        value_ = value;
        willChange_.send();
    }
    void set(T&& value) {
        if (unchanged(value)) return;
        value_ = std::move(value);
        willChange_.send();
    }

    // The value without following the owner's signal: only for a member
    // that names the (narrower) signal announcing what its callers use of
    // the value, and follows that one itself.
    const T& getUnfollowed() const {
        assert(willChange_.mainExecutor().isCurrent());
        return value_;
    }

    // A change that was refused: the value stays, and is announced anyway,
    // so a control that already shows the refused value reads it again.
    void announceUnchanged() {
        assert(willChange_.mainExecutor().isCurrent());
        willChange_.send();
    }

    // Changes the value in place; always announced.
    template <class Change>
    void modify(Change&& change) {
        assert(willChange_.mainExecutor().isCurrent());
        std::forward<Change>(change)(value_);
        willChange_.send();
    }

private:
    bool unchanged(const T& value) const {
        assert(willChange_.mainExecutor().isCurrent());
        if constexpr (std::equality_comparable<T>) return value == value_;
        return false;
    }

    ObjectWillChange& willChange_;
    T value_;
};

} // namespace nimbra
