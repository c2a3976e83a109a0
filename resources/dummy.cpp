// The resources need a translation unit to hang on.
namespace quorin_resources_anchor { int anchor = 0; }
