// cycle states
