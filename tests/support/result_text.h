#pragma once

#include "app/result.h"

#include <QString>

namespace tarvolin::test {

// The error text of a result, or the empty text when it holds a value: for
// the messages of QVERIFY2, which are made whether the check fails or not.
template <class T>
QString errorText(const Result<T>& result)
{
    return result ? QString() : result.error().text;
}

} // namespace tarvolin::test
