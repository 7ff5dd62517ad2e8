// The SHA-256 of a byte string as two independent programs give it: Python's
// hashlib and coreutils' sha256sum. Transfer tests compare both ends with
// them; an empty string means the program did not run.
#pragma once

#include <string>

#include "common/peer.h"
#include "common/temp_dir.h"

namespace peer {

inline std::string python_sha256(const std::string& bytes)
{
    TempFile f(bytes);
    bool ok = false;
    std::string out =
        run(CG_PYTHON3 " -c \"import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())\" " +
                f.path(),
            &ok);
    return ok ? trim(out) : std::string();
}

inline std::string coreutils_sha256(const std::string& bytes)
{
    TempFile f(bytes);
    bool ok = false;
    std::string out = run("sha256sum " + f.path() + " | cut -d' ' -f1", &ok);
    return ok ? trim(out) : std::string();
}

}  // namespace peer
