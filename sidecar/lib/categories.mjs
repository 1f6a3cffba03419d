// The kinds of private data the sidecar finds, and how each may be treated. The first
// option of every category is its default.

const OPTIONS = Object.freeze([
  { id: 'cloak', label: 'Cloak' },
  { id: 'generalize', label: 'Generalize' },
  { id: 'keep', label: 'Keep' },
]);

export const CATEGORIES = Object.freeze(
  [
    ['name', 'Names'],
    ['email', 'Email addresses'],
    ['phone', 'Phone numbers'],
    ['age', 'Ages and birth dates'],
    ['weight', 'Body weight'],
    ['financial', 'Financial details'],
    ['location', 'Places and addresses'],
    ['medicalCondition', 'Medical conditions'],
    ['gender', 'Gender'],
    ['idNumber', 'ID and account numbers'],
    ['ipAddress', 'IP addresses'],
  ].map(([id, title]) => Object.freeze({ id, title, options: OPTIONS })),
);

export function findCategory(id) {
  return CATEGORIES.find((category) => category.id === id);
}
