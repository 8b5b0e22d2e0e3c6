#include "standins/standins.h"
#include <gtest/gtest.h>
