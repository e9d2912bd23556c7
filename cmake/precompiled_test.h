// The precompiled headers of the test programs: the project's common ones
// and the test framework's. GoogleMock is left out for the reason given in
// precompiled.h: few test files use it.
#pragma once

#include "precompiled.h"

#include <gtest/gtest.h>
