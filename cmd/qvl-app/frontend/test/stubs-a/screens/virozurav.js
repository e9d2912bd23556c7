// Stand-in for the VirOzurav screen's kind table.
export function kindIcon(id) {
  return { icon: 'globe', color: id === 'ads' ? 'amber' : 'red' };
}
