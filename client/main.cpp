#include "client_driver.h"

// Arguments are ignored: everything wordfeed needs is asked for on the console.
int main()
{
    return run_client();
}
