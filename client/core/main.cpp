// Program entry of the streaming client; the start-up sequence grows here.
#include "cxlog.h"

int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    return 0;
}
