// The kinds of private data the sidecar finds, and how each may be treated. The first
// option of every category is its default.

const OPTIONS = Object.freeze([
  { id: 'cloak', label: 'Cloak' },
  { id: 'generalize', label: 'Generalize' },
  { id: 'keep', label: 'Keep' },
]);

// localOnly: only a model on a local model server finds this category; the built-in
// model has no rule that tells it from ordinary words.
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
    ['gender', 'Gender', { localOnly: true }],
    ['idNumber', 'ID and account numbers'],
    ['ipAddress', 'IP addresses'],
    ['secret', 'Passwords and keys'],
  ].map(([id, title, extra = {}]) => Object.freeze({ id, title, options: OPTIONS, ...extra })),
);

export function findCategory(id) {
  return CATEGORIES.find((category) => category.id === id);
}
