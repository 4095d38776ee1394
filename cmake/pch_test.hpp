// The precompiled headers of test programs: the project's, and the test framework.
#include "pch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
