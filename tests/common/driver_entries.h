// Checks on a finished driver of a transport table (the client's or the
// server's): the body calls every entry as it is, so none may be unset.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

// Expects each of `entries` (pointers to the driver's function members,
// in any order) set in `driver`; a failure names the driver and the
// entry's place in the list.
template <typename Driver, typename... Entry>
void ExpectNoEntryUnset(const Driver& driver, Entry Driver::*... entries)
{
    SCOPED_TRACE(driver.name);
    const bool set[] = {(driver.*entries != nullptr)...};
    for (size_t i = 0; i < sizeof...(entries); i++) EXPECT_TRUE(set[i]) << "entry " << i << " of the list is unset";
}
