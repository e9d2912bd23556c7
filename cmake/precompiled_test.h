// The precompiled headers of the test programs: the project's common ones
// and the test framework's.
#pragma once

#include "precompiled.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
