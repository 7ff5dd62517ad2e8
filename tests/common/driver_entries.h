// Checks on a finished driver of a transport table (the client's or the
// server's): the body calls every entry as it is, so none may be unset;
// and on a module's record of functions, whose caller does the same.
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

// Expects every entry of a module's record (a struct of function pointers
// only) set. The list must name them all: a record that grows an entry the
// list leaves out fails to compile here.
template <typename Record, typename... Entry>
void ExpectRecordFilled(const Record& record, Entry Record::*... entries)
{
    static_assert(sizeof(Record) == sizeof...(entries) * sizeof(void (*)()), "list every entry of the record");
    const bool set[] = {(record.*entries != nullptr)...};
    for (size_t i = 0; i < sizeof...(entries); i++) EXPECT_TRUE(set[i]) << "entry " << i << " of the list is unset";
}
