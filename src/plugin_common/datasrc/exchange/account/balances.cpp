// Filled in by the package's owner.
