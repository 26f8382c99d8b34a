#pragma once

// The UI library is static, so its compiled-in pictures must be registered
// before the first widget that shows one is built. Safe to call repeatedly.
void initUiResources();
