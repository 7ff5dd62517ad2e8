// The crash-reporting kit's stand-in: started once at launch with the
// application's key, it keeps extra values (device data) that a report of
// an uncaught exception carries.
//
// Start and set come from the main thread at start-up; the report itself
// runs on whichever thread ends the process.
#pragma once

struct CrashReportDriver {
    void (*start)(const char* appKey) = nullptr;
    void (*setValue)(const char* key, const char* value) = nullptr;
};

// Replaces the system's driver (null puts it back); tests install the
// recording fake (crashreport/crash_report_fake.h).
void CrashReportSetDriver(const CrashReportDriver* driver);

// An empty key starts the kit without one (reports then stay local).
void CrashReportStart(const char* appKey);
void CrashReportSetValue(const char* key, const char* value);
