#include "sysres.h"
#include <gtest/gtest.h>
