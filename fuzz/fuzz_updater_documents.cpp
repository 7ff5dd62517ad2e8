// What the updater reads from the network: the version document, the
// history document and the names of the file list. A name is either
// refused, or resolves to a path inside the folder it is meant for; a
// version is either refused or has its three numbers.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QVersionNumber>

#include "fuzz/fuzz_input.h"
#include "updatechecker.h"
#include "utilities.h"

// Qt 5.15's JSON reader leaks a few bytes for a key repeated with an object
// value; that is the library's, as in the test suites' suppressions.
extern "C" const char* __lsan_default_suppressions() { return "leak:libQt5\n"; }

namespace {

void check_name(const QString& key)
{
    static const QString base = QStringLiteral("/opt/tq8/staging");
    const QString full = Utilities::resolveUnder(base, key);
    if (!Utilities::isSafeRelativePath(key)) {
        FUZZ_CHECK(full.isNull());
        return;
    }
    if (full.isNull()) return;
    FUZZ_CHECK(full.startsWith(base + "/"));
    FUZZ_CHECK(!full.contains("/../") && !full.endsWith("/.."));
}

void check_version(const QString& text)
{
    const QVersionNumber v = Utilities::convertStr2Ver(text);
    if (!v.isNull()) FUZZ_CHECK(v.segmentCount() == 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192) return 0;
    fuzz::Input in(data, size);
    const uint8_t mode = in.u8();
    const std::string rest = in.rest();
    const QByteArray bytes(rest.data(), (int)rest.size());
    switch (mode % 3) {
    case 0: {
        QString version, history;
        if (UpdateChecker::getVersionFromXML(bytes, version, history).isEmpty()) check_version(version);
        break;
    }
    case 1: {
        bool isJson = false;
        historyHasMandatory(bytes, QVersionNumber(1, 2, 3), QVersionNumber(1, 0, 0), &isJson);
        break;
    }
    default: {
        // the file list: an object keyed by file name; a raw text is a name too
        const QJsonDocument doc = QJsonDocument::fromJson(bytes);
        const QJsonObject obj = doc.object();
        for (auto it = obj.constBegin(); it != obj.constEnd(); ++it) check_name(it.key());
        check_name(QString::fromUtf8(bytes));
        check_version(QString::fromUtf8(bytes));
        break;
    }
    }
    return 0;
}
