#include "svcdisc.h"
#include <gtest/gtest.h>
tesvcdiscovery::CSdGrp* tesvcdiscovery::CSdGrp::m_this = nullptr;
extern "C" volatile unsigned char svcdisc_shutdown = 0;
TEST(X, Y) {}
