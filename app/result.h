#pragma once

#include <QString>

#include <expected>
#include <utility>

namespace tarvolin {

// What went wrong, in the words the user is shown: the core says what failed
// and the window or tarvolin-cli decides how to show it (a message box with
// its title, a line on stderr).
struct Error {
    QString text;
};

// The outcome of a procedure of the core: its value, or the error that kept
// it from one. Result<> is for procedures with nothing to give back.
//
//     Result<int> count = countRows(...);
//     if (!count)
//         return std::unexpected(count.error());
template <class T = void>
using Result = std::expected<T, Error>;

// The failed result, for a return statement of any Result<T>.
inline std::unexpected<Error> failure(QString text)
{
    return std::unexpected(Error{std::move(text)});
}

} // namespace tarvolin
