"""Stand-in for the test-automation framework (only what the native core calls)."""
