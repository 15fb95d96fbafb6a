/* Stands in for the client libraries that are loaded only so the two
 * called ones find their dependencies. */
int standin_stub_library(void)
{
    return 1;
}
