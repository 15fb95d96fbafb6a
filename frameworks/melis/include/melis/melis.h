// The melis module framework: modules, groups, scalar groups, tables, rows
// and control tables.
#ifndef MELIS_MELIS_H
#define MELIS_MELIS_H

#include <melis/group.h>
#include <melis/table.h>
#include <melis/control.h>
#include <melis/module.h>

#endif
