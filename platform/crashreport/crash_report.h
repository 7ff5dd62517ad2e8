// The crash-reporting kit's stand-in: started once at launch with the
// application's key, it keeps extra values (device data) that a report of
// an uncaught exception carries.
//
// Start and set come from the main thread at start-up; the report itself
// runs on whichever thread ends the process.
#pragma once

// Every entry is optional: one left unset does nothing. The calls below
// hand the entries a key and a value that are never null.
struct CrashReportDriver {
    void (*start)(const char* appKey) = nullptr;
    void (*setValue)(const char* key, const char* value) = nullptr;
};

// Fills the system's entries by name; each system's file
// (crash_report_linux.cpp) defines it.
void CrashReportSystemDriverInit(CrashReportDriver* driver);

// Replaces the system's driver (null puts it back), after filling the
// entries it left unset with ones that do nothing; tests install the
// recording fake (crashreport/crash_report_fake.h).
void CrashReportSetDriver(CrashReportDriver* driver);

// An empty key starts the kit without one (reports then stay local).
void CrashReportStart(const char* appKey);
void CrashReportSetValue(const char* key, const char* value);
