/* A plug-in that calls a function defined nowhere. Its build must fail at
 * link time: the link check (ctest kx_link_no_undefined) expects exactly that. */
int kx_probe_defined_nowhere(void);

int kx_probe_entry(void)
{
    return kx_probe_defined_nowhere();
}
